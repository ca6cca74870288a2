#pragma once
// The two-line banner that opens the output of the console programs: the package name and
// its platform, then the copyright line, from the product information library.

#include <string>

// "<package name>  (<platform>) " CR LF "<copyright>"; built anew on each call.
std::string QueryPackageBanner();
