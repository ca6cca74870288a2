#pragma once
// Stand-in for the maker's product information library: the texts the console banners and
// the text reports show. Each call fills Buffer with at most Size characters and a NUL
// (Buffer holds Size + 1 bytes) and returns the length written, or -1 when Buffer is null
// or Size is negative.

extern "C" {
int ksbGetPackageName(char* Buffer, int Size);
int ksbGetCurrentPlatform(char* Buffer, int Size);
int ksbGetPackageCopyright(char* Buffer, int Size);
}
