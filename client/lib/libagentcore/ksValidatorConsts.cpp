/*
 * Parses criteria strings into date, size and name criteria, and tests files against them.
 * AddCriteria splits a text and hands the fields to the Parse of the derived set, which checks the
 * field count, reads the code letters and returns a criterion or null. Matching asks the stored
 * criteria in order until one accepts the file, then applies the negate flag to that joint answer.
 * Name patterns are expanded, folded and sorted by shape beforehand, so matching does not repeat
 * that work.
 */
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
    // Lets the name parser read a short code without checking its length: for "p", letters 1 and 2
    // come back as NUL, which selects the defaults of those positions.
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
    // The test asks whether a set bound is violated, so both bounds are inclusive and an unset one
    // cannot reject. A date equal to the minimum passes.
    return !(MaximumSet && date > MaximumDate) && !(MinimumSet && date < MinimumDate);
}

bool TKsFileSizeValidator::Matches(const TKsFileVersionItem& Item, const std::string& /*RootPath*/) const
{
    return !(MaximumSet && Item.Size > Maximum) && !(MinimumSet && Item.Size < Minimum);
}

TKsFileNameValidator::TKsFileNameValidator(TKsFileNameValidatorConfig Config) : FConfig(std::move(Config))
{
    for (const std::string& pattern : FConfig.Patterns) {
        const size_t wildcard = pattern.find_first_of("*?");
        // An empty pattern holds no wildcard either, so it must be caught before the Exact test;
        // as General it reaches WildcardMatch, which raises for it.
        if (pattern.empty()) {
            FShapes.push_back(TShape::General);
        } else if (wildcard == std::string::npos) {
            FShapes.push_back(TShape::Exact);
        } else if (wildcard == 0 && pattern.size() > 1 && pattern.find_first_of("*?", 1) == std::string::npos) {
            FShapes.push_back(TShape::Suffix);
        } else {
            FShapes.push_back(TShape::General);
        }
    }
}

bool TKsFileNameValidator::Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const
{
    if (!FConfig.Wildcards) {
        return false; // patterns that never match
    }
    // The subject is folded into a buffer of the thread that is kept between calls: the
    // selection decision is made for every file of a walk.
    thread_local std::string buffer;
    std::string_view subject;
    switch (FConfig.Scope) {
    case TKsFileNameScope::FileName: {
        subject = Item.RelativePath;
        const size_t slash = subject.find_last_of('/');
        if (slash != std::string_view::npos) {
            subject.remove_prefix(slash + 1);
        }
        break;
    }
    case TKsFileNameScope::RelativePath:
        subject = Item.RelativePath;
        break;
    case TKsFileNameScope::FullPath:
        // The two parts are joined as they stand. No slash is added, so one of them has to bring
        // it.
        buffer.assign(RootPath).append(Item.RelativePath);
        subject = buffer;
        break;
    }
    if (FConfig.IgnoreCase) { // a to z only, as LowerCase folded the patterns
        // A full path already sits in the buffer and is folded in place. The other scopes still
        // view the item's own string, which must stay unchanged, so they are copied first.
        if (subject.data() != buffer.data()) {
            buffer.assign(subject);
        }
        for (char& c : buffer) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        subject = buffer;
    }
    // One match is enough, so an empty pattern raises only when no pattern before it has matched.
    for (size_t i = 0; i < FConfig.Patterns.size(); ++i) {
        const std::string& pattern = FConfig.Patterns[i];
        bool matched;
        switch (FShapes[i]) {
        case TShape::Suffix:
            matched = subject.ends_with(std::string_view(pattern).substr(1));
            break;
        case TShape::Exact:
            matched = subject == pattern;
            break;
        default:
            matched = WildcardMatch(pattern, subject); // an empty pattern raises here
            break;
        }
        if (matched) {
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
    // The flag turns the joint answer, not each criterion: with *.tmp and *.bak negated, a.tmp
    // fails and a.txt, which neither accepts, passes.
    return FNegate ? !matched : matched;
}

std::unique_ptr<TKsValidatorCriterion> TKsFileDateValidators::Parse(const std::vector<std::string>& Fields) const
{
    if (Fields.size() < 3) {
        return nullptr;
    }
    auto item = std::make_unique<TKsFileDateValidator>();
    const std::string& code = Fields[0];
    // A shorter code is ignored as a whole: "IA" sets neither bound, and the criterion then
    // accepts every date.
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
        // Dates count in days, so 1440 minutes become 1.0, a bound one day before now. To select
        // files between one and two days old, the lower value is therefore 2880 and the upper one
        // 1440.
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
    // For "IA|100|200", sizes from 100 to 200 pass, both ends included.
    item->Minimum = StrToInt64Def(Fields[1], 0);
    item->Maximum = StrToInt64Def(Fields[2], 0);
    return item;
}

std::unique_ptr<TKsValidatorCriterion> TKsFileNameValidators::Parse(const std::vector<std::string>& Fields) const
{
    if (Fields.size() < 2) {
        return nullptr;
    }
    TKsFileNameValidatorConfig config;
    const std::string& code = Fields[0];
    if (Letter(code, 0) == 'p') {
        config.Scope = TKsFileNameScope::RelativePath;
    } else if (Letter(code, 0) == 'f') {
        config.Scope = TKsFileNameScope::FullPath;
    }
    config.IgnoreCase = Letter(code, 1) != 'c';
    config.Wildcards = Letter(code, 2) != 'r';
    for (size_t i = 1; i < Fields.size(); ++i) {
        // Matches folds the subject but not the patterns, so they are folded here, after the
        // expansion so that inserted text is covered too. A pattern that expands to *.TMP is
        // stored as *.tmp.
        const std::string pattern = ExpandText(Fields[i]);
        config.Patterns.push_back(config.IgnoreCase ? LowerCase(pattern) : pattern);
    }
    return std::make_unique<TKsFileNameValidator>(std::move(config));
}
