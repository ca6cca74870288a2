// Fuzzes the kernel's file filters with criteria strings as a backup's validators bring them
// from the server: the first line is a criteria string, the second a file's relative path.
// Any text is either refused (nothing added) or added as one item; matching never fails but
// with "Search string cannot be blank" for a name pattern empty after expansion; a refused
// text leaves the answer at the caller's default; an excluding set answers the opposite of
// an including one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksExceptions.h"
#include "ksValidator.h"

namespace {

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

// The set's answer, or nothing when the wildcard test refused a blank pattern.
int Answer(const TKsValidatorByCriteria& Set, const TKsFileVersionItem& Item, bool Default)
{
    try {
        return Set.Matches(Item, "/root/", Default) ? 1 : 0;
    } catch (const EKsException& e) {
        Check(std::strcmp(e.what(), "Search string cannot be blank") == 0);
        return -1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    const size_t newline = input.find('\n');
    const std::string criteria = input.substr(0, newline);
    TKsFileVersionItem item;
    item.RelativePath = newline == std::string::npos ? "dir/file.txt" : input.substr(newline + 1);
    item.Size = static_cast<int64_t>(Size) * 7;
    item.Modification = 45000.5;
    item.Creation = 44000.25;
    item.LastAccess = 46000.0;

    TKsValidator including;
    TKsValidator excluding;
    TKsValidatorByCriteria* sets[][2] = {{&including.Dates, &excluding.Dates},
                                         {&including.Sizes, &excluding.Sizes},
                                         {&including.Names, &excluding.Names}};
    for (auto& pair : sets) {
        const bool added = pair[0]->AddCriteria(criteria, false);
        Check(pair[1]->AddCriteria(criteria, true) == added);
        Check(pair[0]->Count() == (added ? 1u : 0u));
        const int included = Answer(*pair[0], item, true);
        const int excluded = Answer(*pair[1], item, true);
        if (!added) {
            Check(included == 1 && excluded == 1); // the default
        } else if (included >= 0 && excluded >= 0) {
            Check(included != excluded);
        }
    }
    return 0;
}
