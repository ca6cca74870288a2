#pragma once
// Files of the console: its temporary files, and the text files it saves.
//
// A temporary file of the console (a report, a log or the server's configuration on its way
// from the server): a unique name made by the system in a private folder (mode 0700) of the
// user's temporary folder ($TMPDIR, else /tmp), created empty with mode 0600. The folder keeps
// the copy the gateway writes beside the file as private as the file itself. Both go when the
// object goes, however its user's work ends.

#include <string>
#include <vector>

class TKsConsoleTempFile {
public:
    // Raises EKsLocalException with the system's text when the file cannot be made.
    explicit TKsConsoleTempFile(const std::string& Prefix);
    ~TKsConsoleTempFile();
    TKsConsoleTempFile(const TKsConsoleTempFile&) = delete;
    TKsConsoleTempFile& operator=(const TKsConsoleTempFile&) = delete;

    const std::string& Path() const { return FPath; }

private:
    void RemoveFolder();

    std::string FFolder;
    std::string FPath;
};

// Writes Lines to File, each ended by CR LF, as single bytes; an existing file is replaced
// whole. False, with the system's text in Error and File as it was, when it cannot be written.
bool SaveLinesToFile(const std::string& File, const std::vector<std::string>& Lines, std::string& Error);
// The lines of Text: CR LF, LF or CR end a line; a last line without an end counts.
std::vector<std::string> SplitTextLines(const std::string& Text);
// Path with ".txt" added when its name has no extension, as the save dialogs' default
// extension.
std::string WithTextExtension(const std::string& Path);
