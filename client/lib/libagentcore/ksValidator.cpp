/*
 * Joins the date, size and name sets of one validator, and searches a collection either for a
 * validator that fails or for the first that matches. The caller's default decides only for a
 * validator whose three sets are all empty.
 */
#include "ksValidator.h"

#include <cstddef>
#include <stdexcept>
#include <string>

bool TKsValidator::Matches(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default) const
{
    if (Dates.Empty() && Sizes.Empty() && Names.Empty()) {
        return Default;
    }
    // An empty set must not veto the others, hence true here: with only sizes filled, the size
    // alone decides.
    return Dates.Matches(Item, RootPath, true) && Sizes.Matches(Item, RootPath, true) &&
           Names.Matches(Item, RootPath, true);
}

TKsValidator& TKsValidators::Add()
{
    // The collection holds pointers, so the returned reference stays valid when later additions
    // make the vector grow.
    FItems.push_back(std::make_unique<TKsValidator>());
    return *FItems.back();
}

bool TKsValidators::Find(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default,
                         const TKsValidator** Found) const
{
    if (Found != nullptr) {
        *Found = nullptr;
    }
    if (FMode == TKsValidatorsMode::AllMustMatch) {
        for (const auto& validator : FItems) {
            if (!validator->Matches(Item, RootPath, Default)) {
                return false;
            }
        }
        return true;
    }
    for (const auto& validator : FItems) {
        if (validator->Matches(Item, RootPath, Default)) {
            if (Found != nullptr) {
                *Found = validator.get();
            }
            return true;
        }
    }
    return false;
}

void TKsValidators::Delete(size_t Index)
{
    if (Index >= FItems.size()) {
        throw std::out_of_range("TKsValidators::Delete: index " + std::to_string(Index) + " past " +
                                std::to_string(FItems.size()) + " validators");
    }
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
}
