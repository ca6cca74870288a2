#pragma once
// Where a message keeps its properties.
//
// A block read from a peer may hold millions of short lines: a store of one std::string pair
// per part cost some 64 bytes per line, and a 48 MiB block of "a:1" lines took 17 times its
// size. Here every part's text goes into one buffer and the order of the parts is a list of
// 32-bit offsets into it, so a part costs its text, two length bytes (more for a text of 128
// bytes or longer) and its offset.
//
// A store belongs to one message and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// One property, owning its name and value: what a message is built from or copied out to.
// Names compare without regard to case everywhere.
struct TKsMessagePart {
    std::string Name;
    std::string Value;
};

using TKsMessageParts = std::vector<TKsMessagePart>;

// A property as a store holds it. The views hold until the store is changed or destroyed.
struct TKsPartView {
    std::string_view Name;
    std::string_view Value;

    operator TKsMessagePart() const { return TKsMessagePart{std::string(Name), std::string(Value)}; }
};

class TKsPartStore {
public:
    // Walks the parts in their order, giving views (not references: there is no stored part
    // object to refer to).
    class const_iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = TKsPartView;
        using difference_type = std::ptrdiff_t;
        using reference = TKsPartView;

        const_iterator() = default;
        TKsPartView operator*() const { return (*FStore)[FIndex]; }
        TKsPartView operator[](difference_type N) const { return (*FStore)[FIndex + static_cast<size_t>(N)]; }
        const_iterator& operator++()
        {
            ++FIndex;
            return *this;
        }
        const_iterator operator++(int)
        {
            const const_iterator old = *this;
            ++FIndex;
            return old;
        }
        const_iterator& operator--()
        {
            --FIndex;
            return *this;
        }
        const_iterator operator--(int)
        {
            const const_iterator old = *this;
            --FIndex;
            return old;
        }
        const_iterator& operator+=(difference_type N)
        {
            FIndex += static_cast<size_t>(N);
            return *this;
        }
        const_iterator& operator-=(difference_type N)
        {
            FIndex -= static_cast<size_t>(N);
            return *this;
        }
        friend const_iterator operator+(const_iterator It, difference_type N) { return It += N; }
        friend const_iterator operator+(difference_type N, const_iterator It) { return It += N; }
        friend const_iterator operator-(const_iterator It, difference_type N) { return It -= N; }
        friend difference_type operator-(const const_iterator& A, const const_iterator& B)
        {
            return static_cast<difference_type>(A.FIndex) - static_cast<difference_type>(B.FIndex);
        }
        friend bool operator==(const const_iterator& A, const const_iterator& B) { return A.FIndex == B.FIndex; }
        friend auto operator<=>(const const_iterator& A, const const_iterator& B) { return A.FIndex <=> B.FIndex; }

    private:
        friend class TKsPartStore;
        const_iterator(const TKsPartStore* Store, size_t Index) : FStore(Store), FIndex(Index) {}
        const TKsPartStore* FStore = nullptr;
        size_t FIndex = 0;
    };
    using value_type = TKsPartView;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    size_t size() const { return FPlaces.size(); }
    bool empty() const { return FPlaces.empty(); }
    // Room for this many parts without growing their list (their text grows on its own).
    size_t capacity() const { return FPlaces.capacity(); }
    void reserve(size_t Count) { FPlaces.reserve(Count); }
    void clear();

    TKsPartView operator[](size_t Index) const { return PartAt(FPlaces[Index]); }
    TKsPartView front() const { return (*this)[0]; }
    TKsPartView back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    // A part after the last one. Raises std::length_error when the store's text would pass
    // 4 GiB, which the offsets cannot reach (a block read is bounded far below that).
    void push_back(std::string_view Name, std::string_view Value);
    void push_back(const TKsMessagePart& Part) { push_back(Part.Name, Part.Value); }
    // A part before Where.
    void insert(const_iterator Where, const TKsMessagePart& Part);
    // Gives the part at Index this name and value; its former text stays unused in the store
    // until it is cleared.
    void Set(size_t Index, std::string_view Name, std::string_view Value);

    // For a reader that knows the order of its parts only once it has them all: StoreText
    // keeps a part's text without giving it a place; PlaceLastFirst gives every text kept
    // since the mark From a place after the parts there are, the last kept first; DropText
    // forgets the texts kept since From (a reader that failed half-way). Between the mark and
    // PlaceLastFirst nothing but StoreText may add to the store.
    size_t TextMark() const { return FText.size(); }
    void StoreText(std::string_view Name, std::string_view Value);
    void PlaceLastFirst(size_t From);
    void DropText(size_t From);

private:
    TKsPartView PartAt(uint32_t Offset) const;
    // Appends a part's text and answers its offset.
    uint32_t AppendText(std::string_view Name, std::string_view Value);

    // Each part's text: the length of its name, the name, the length of its value, the value;
    // lengths in 7-bit groups, lowest first, the high bit set on all but the last.
    std::string FText;
    // Where each part's text starts, in the order of the parts.
    std::vector<uint32_t> FPlaces;
};
