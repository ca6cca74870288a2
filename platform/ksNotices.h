#pragma once
// Messages the system would show a person in a message box (error icon, no caption, over the
// caller's window): here they go to a notice sink. The standard sink writes each text as a line
// to standard error and, through a hook its owner gives, to a trace; tests install a recorder.
//
// Texts are the system's own, ISO-8859-1 bytes, written as they are.

#include <functional>
#include <string>
#include <string_view>

// Implementations may be called from any thread.
class TKsNoticeSink {
public:
    virtual ~TKsNoticeSink() = default;
    virtual void ShowError(const std::string& Text) = 0;
};

class TKsStandardNotices : public TKsNoticeSink {
public:
    // Called with each text first; true when it also wrote the text to standard error (a
    // trace that copies its lines there), so that the line is not written twice.
    using TTrace = std::function<bool(std::string_view Text)>;

    explicit TKsStandardNotices(TTrace Trace = {});
    void ShowError(const std::string& Text) override;

private:
    const TTrace FTrace;
};

// Installs the sink every notice goes to instead of the caller's standard one, and returns the
// one it replaces (null: none); null restores the standard ones. The caller keeps ownership and
// restores the previous sink before destroying its own.
TKsNoticeSink* InstallNoticeSink(TKsNoticeSink* Sink);
// The installed sink, else Standard.
TKsNoticeSink& NoticeSinkOr(TKsNoticeSink& Standard);
