#pragma once
// What every window of the console shares.

#include <cstdint>
#include <string>

// The caption of every console window: the product's package name, at most 255 characters.
std::string GetApplicationTitle();

class QPixmap;

// A picture of the console's resources by its file name ("wait.png", "user.png").
QPixmap ConsolePicture(const char* Name);

class QWidget;

// The error box of a save that the server refused: "Le serveur a refusé l'enregistrement
// (code %d)." with the low 16 bits of the linkgate result.
void ShowSaveRefused(QWidget* Parent, uint32_t Result);
