#pragma once
// The kernel's use of the profile store (profilestore.h): its folders and the expansion of
// %NAME% variables in texts, and the splitting of texts into lists that the kernel's settings
// use. Every routine may be called from any thread.

#include <string>
#include <vector>

// The folder of the running program and the client's configuration folder, without a
// trailing "/". EKsException "ksbGetBinDir: Cannot find requested folder." and
// "ksbGetEtcDir:Cannot find requested folder." when the profile store finds none.
std::string GetBinDir();
std::string GetEtcDir();

// Text with its %NAME% variables expanded. A text without "%" comes back as it is, whatever
// its length; one whose expansion fails or exceeds 2047 characters comes back unchanged too.
std::string ExpandText(const std::string& Text);

// Appends the pieces of Text cut at Separator (and at line breaks) to List: blanks before a
// piece are skipped, a part in double or single quotes is kept whole with its quotes (a
// separator inside does not cut), and empty pieces are dropped.
void SplitToList(const std::string& Text, char Separator, std::vector<std::string>& List);
