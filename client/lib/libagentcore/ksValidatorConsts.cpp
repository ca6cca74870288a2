#include "ksValidatorConsts.h"

#include "ksFileHelpers.h"
#include "ksParsers.h"
#include "ksProfileHelpers.h"
#include "ksText.h"

namespace {

constexpr double kMinutesPerDay = 24.0 * 60.0;

// The letter at Index of Code, or NUL past its end.
char Letter(const std::string& Code, size_t Index)
{
    return Index < Code.size() ? Code[Index] : '\0';
}

TDateTime ChosenDate(const TKsFileVersionItem& Item, TKsFileDateKind Kind)
{
    switch (Kind) {
    case TKsFileDateKind::Creation:
        return Item.Creation;
    case TKsFileDateKind::LastAccess:
        return Item.LastAccess;
    default:
        return Item.Modification;
    }
}

} // namespace

bool TKsFileDateValidator::Matches(const TKsFileVersionItem& Item, const std::string& /*RootPath*/) const
{
    const TDateTime date = ChosenDate(Item, Kind);
    return !(MaximumSet && date > MaximumDate) && !(MinimumSet && date < MinimumDate);
}

bool TKsFileSizeValidator::Matches(const TKsFileVersionItem& Item, const std::string& /*RootPath*/) const
{
    return !(MaximumSet && Item.Size > Maximum) && !(MinimumSet && Item.Size < Minimum);
}

bool TKsFileNameValidator::Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const
{
    std::string subject;
    switch (Config.Scope) {
    case TKsFileNameScope::FileName: {
        const size_t slash = Item.RelativePath.find_last_of('/');
        subject = slash == std::string::npos ? Item.RelativePath : Item.RelativePath.substr(slash + 1);
        break;
    }
    case TKsFileNameScope::RelativePath:
        subject = Item.RelativePath;
        break;
    case TKsFileNameScope::FullPath:
        subject = RootPath + Item.RelativePath;
        break;
    }
    if (Config.IgnoreCase) {
        subject = LowerCase(subject);
    }
    for (const std::string& pattern : Config.Patterns) {
        if (Config.Wildcards && WildcardMatch(pattern, subject)) {
            return true;
        }
    }
    return false;
}

bool TKsValidatorByCriteria::AddCriteria(const std::string& Text, bool Negate)
{
    std::unique_ptr<TKsValidatorCriterion> item = Parse(TKsMultiFieldParser::Split(Text, '|', kKsParseDropEmpty));
    if (!item) {
        return false;
    }
    FItems.push_back(std::move(item));
    FNegate = Negate;
    return true;
}

bool TKsValidatorByCriteria::Matches(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default) const
{
    if (FItems.empty()) {
        return Default;
    }
    bool matched = false;
    for (const auto& item : FItems) {
        if (item->Matches(Item, RootPath)) {
            matched = true;
            break;
        }
    }
    return FNegate ? !matched : matched;
}

std::unique_ptr<TKsValidatorCriterion> TKsFileDateValidators::Parse(const std::vector<std::string>& Fields) const
{
    if (Fields.size() < 3) {
        return nullptr;
    }
    auto item = std::make_unique<TKsFileDateValidator>();
    const std::string& code = Fields[0];
    if (code.size() >= 4) {
        item->MinimumSet = Letter(code, 0) == 'I';
        item->MaximumSet = Letter(code, 1) == 'A';
        if (Letter(code, 2) == 'c') {
            item->Kind = TKsFileDateKind::Creation;
        } else if (Letter(code, 2) == 'a') {
            item->Kind = TKsFileDateKind::LastAccess;
        }
        item->Relative = Letter(code, 3) == 'r';
    }
    item->Minimum = StrToInt64Def(Fields[1], 0);
    item->Maximum = StrToInt64Def(Fields[2], 0);
    if (item->Relative) {
        // Minutes before now: the larger the value, the older the bound.
        const TDateTime now = Now();
        item->MinimumDate = now - static_cast<double>(item->Minimum) / kMinutesPerDay;
        item->MaximumDate = now - static_cast<double>(item->Maximum) / kMinutesPerDay;
    } else {
        item->MinimumDate = LocalSecondsToDateTime(item->Minimum);
        item->MaximumDate = LocalSecondsToDateTime(item->Maximum);
    }
    return item;
}

std::unique_ptr<TKsValidatorCriterion> TKsFileSizeValidators::Parse(const std::vector<std::string>& Fields) const
{
    if (Fields.size() < 3) {
        return nullptr;
    }
    auto item = std::make_unique<TKsFileSizeValidator>();
    const std::string& code = Fields[0];
    if (code.size() >= 2) {
        item->MinimumSet = Letter(code, 0) == 'I';
        item->MaximumSet = Letter(code, 1) == 'A';
    }
    item->Minimum = StrToInt64Def(Fields[1], 0);
    item->Maximum = StrToInt64Def(Fields[2], 0);
    return item;
}

std::unique_ptr<TKsValidatorCriterion> TKsFileNameValidators::Parse(const std::vector<std::string>& Fields) const
{
    if (Fields.size() < 2) {
        return nullptr;
    }
    auto item = std::make_unique<TKsFileNameValidator>();
    const std::string& code = Fields[0];
    if (Letter(code, 0) == 'p') {
        item->Config.Scope = TKsFileNameScope::RelativePath;
    } else if (Letter(code, 0) == 'f') {
        item->Config.Scope = TKsFileNameScope::FullPath;
    }
    item->Config.IgnoreCase = Letter(code, 1) != 'c';
    item->Config.Wildcards = Letter(code, 2) != 'r';
    for (size_t i = 1; i < Fields.size(); ++i) {
        const std::string pattern = ExpandText(Fields[i]);
        item->Config.Patterns.push_back(item->Config.IgnoreCase ? LowerCase(pattern) : pattern);
    }
    return item;
}
