#pragma once
// What every window of the console shares.

#include <string>

// The caption of every console window: the product's package name, at most 255 characters.
std::string GetApplicationTitle();

class QPixmap;

// A picture of the console's resources by its file name ("wait.png", "user.png").
QPixmap ConsolePicture(const char* Name);
