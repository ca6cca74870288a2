#pragma once
// The kernel's file filters: a validator joins a date, a size and a name criteria set
// (ksValidatorConsts.h) and answers whether a file of a root meets them; a collection of
// validators answers the three questions the engine asks of every file: selected for the
// backup (all must match), and which compression and encryption module applies (the first
// that matches).
//
// Not thread-safe while validators are added; matching only reads, from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksValidatorConsts.h"

class TKsValidator {
public:
    TKsFileDateValidators Dates;
    TKsFileSizeValidators Sizes;
    TKsFileNameValidators Names;
    std::string AlgoName; // the module it chooses, at most 32 characters
    bool IsWeak = false;  // the run may drop it when its module is missing
    int64_t ID = -1;
    bool Behaviour = false; // false include, true exclude
    // The module AlgoName names, found by the run's module check; null before it or for a
    // selection validator.
    const class TKsAlgoAdapter* Algo = nullptr;

    // Default when all three sets are empty; else the date, then the size, then the name set
    // must pass (each asked with default true), stopping at the first that fails.
    bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default) const;
};

enum class TKsValidatorsMode { AllMustMatch, FirstMatch };

class TKsValidators {
public:
    explicit TKsValidators(TKsValidatorsMode Mode) : FMode(Mode) {}

    // A new validator at the end of the collection, owned by it.
    TKsValidator& Add();
    size_t Count() const { return FItems.size(); }
    TKsValidator& operator[](size_t Index) { return *FItems[Index]; }
    // Removes and frees the validator at Index (std::out_of_range past the end).
    void Delete(size_t Index);
    TKsValidatorsMode Mode() const { return FMode; }

    // All must match: true when every validator matches (an empty collection too), stopping at
    // the first that does not. First match: true with Found set to the first that matches;
    // false, Found null, when none does.
    bool Find(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default,
              const TKsValidator** Found = nullptr) const;

private:
    TKsValidatorsMode FMode;
    std::vector<std::unique_ptr<TKsValidator>> FItems;
};

// The three collections of a root.
class TKsSelectValidators : public TKsValidators {
public:
    TKsSelectValidators() : TKsValidators(TKsValidatorsMode::AllMustMatch) {}
};

class TKsCompressValidators : public TKsValidators {
public:
    TKsCompressValidators() : TKsValidators(TKsValidatorsMode::FirstMatch) {}
};

class TKsEncryptValidators : public TKsValidators {
public:
    TKsEncryptValidators() : TKsValidators(TKsValidatorsMode::FirstMatch) {}
};
