#pragma once
// The criteria of the kernel's file filters: sets of date, size and name criteria, each
// parsed from a criteria string of "|"-separated fields whose first field is a code read
// letter by letter:
//   names  "<scope><case><mode>|pattern|pattern..."  at least 2 fields
//          scope N file name only (default), p relative path, f root path and relative path;
//          case I ignore (default), c exact; mode D wildcards (default), r never matches
//   sizes  "<min><max>|minimum|maximum"               at least 3 fields
//          I the minimum is set, A the maximum is set ($ none); read when the code has 2 letters
//   dates  "<lower><upper><kind><base>|lower|upper"   at least 3 fields
//          I lower bound set, A upper bound set ($ none); kind c creation, M modification
//          (default), a last access; base A absolute (default), r relative; read when the code
//          has 4 letters. Absolute bounds are local-clock seconds, relative ones minutes
//          before the moment the string was added.
// A letter that is none of these keeps the default (for the flags: not set). Numbers that
// are not numbers read as 0.
//
// Not thread-safe while criteria are added; matching only reads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksClock.h"

class TKsValidatorCriterion {
public:
    virtual ~TKsValidatorCriterion() = default;
    // Whether Item (a file of the root RootPath) meets the criterion. Name criteria raise
    // EKsException "Search string cannot be blank" for a pattern empty after expansion.
    virtual bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const = 0;
};

enum class TKsFileDateKind { Creation, Modification, LastAccess };

struct TKsFileDateValidator : TKsValidatorCriterion {
    int64_t Minimum = 0;
    int64_t Maximum = 0;
    bool MinimumSet = false;
    bool MaximumSet = false;
    TKsFileDateKind Kind = TKsFileDateKind::Modification;
    bool Relative = false;
    TDateTime MinimumDate = 0; // the bounds as dates, fixed when the string was added
    TDateTime MaximumDate = 0;
    bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const override;
};

struct TKsFileSizeValidator : TKsValidatorCriterion {
    int64_t Minimum = 0;
    int64_t Maximum = 0;
    bool MinimumSet = false;
    bool MaximumSet = false;
    bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const override;
};

enum class TKsFileNameScope { FileName, RelativePath, FullPath };

struct TKsFileNameValidatorConfig {
    TKsFileNameScope Scope = TKsFileNameScope::FileName;
    bool IgnoreCase = true;
    bool Wildcards = true;             // false: the patterns never match
    std::vector<std::string> Patterns; // expanded, and folded when the case is ignored
};

class TKsFileNameValidator : public TKsValidatorCriterion {
public:
    explicit TKsFileNameValidator(TKsFileNameValidatorConfig Config);
    const TKsFileNameValidatorConfig& Config() const { return FConfig; }
    bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath) const override;

private:
    // The patterns sorted by shape once, so that the two shapes most filters are written in
    // ("*.tmp" and a plain name) are tested without the general matcher: the selection
    // decision is made for every file of a walk.
    enum class TShape : uint8_t { General, Suffix, Exact };

    TKsFileNameValidatorConfig FConfig;
    std::vector<TShape> FShapes; // one per pattern
};

// A set of criteria of one kind. With no criterion it answers the caller's default; else it
// passes when a criterion matches, or, with the negate flag, when none does.
class TKsValidatorByCriteria {
public:
    virtual ~TKsValidatorByCriteria() = default;

    // Parses Text; when it is valid, appends the criterion and sets the negate flag to Negate
    // (the last addition wins). An invalid text adds nothing: false.
    bool AddCriteria(const std::string& Text, bool Negate);
    bool Matches(const TKsFileVersionItem& Item, const std::string& RootPath, bool Default) const;

    bool Empty() const { return FItems.empty(); }
    size_t Count() const { return FItems.size(); }
    bool Negate() const { return FNegate; }

protected:
    virtual std::unique_ptr<TKsValidatorCriterion> Parse(const std::vector<std::string>& Fields) const = 0;

private:
    std::vector<std::unique_ptr<TKsValidatorCriterion>> FItems;
    bool FNegate = false;
};

class TKsFileDateValidators : public TKsValidatorByCriteria {
protected:
    std::unique_ptr<TKsValidatorCriterion> Parse(const std::vector<std::string>& Fields) const override;
};

class TKsFileSizeValidators : public TKsValidatorByCriteria {
protected:
    std::unique_ptr<TKsValidatorCriterion> Parse(const std::vector<std::string>& Fields) const override;
};

class TKsFileNameValidators : public TKsValidatorByCriteria {
protected:
    std::unique_ptr<TKsValidatorCriterion> Parse(const std::vector<std::string>& Fields) const override;
};
