#pragma once
// What every window of the console shares.

#include <cstdint>
#include <string>

// The caption of every console window: the product's package name, at most 255 characters.
std::string GetApplicationTitle();

class QPixmap;

// A picture of the console's resources by its file name ("wait.png", "user.png").
QPixmap ConsolePicture(const char* Name);

// The server's refusal of a change by a user who may only use the object (a backup he shares
// but does not own): "Invalid object - or the object is not owned by you.".
inline constexpr uint32_t kNotOwnedCode = 568;

// What a save that the server refused says: "Le serveur a refusé l'enregistrement (code %d)."
// with the low 16 bits of the linkgate result; a 568 adds who may make the change.
std::string SaveRefusedText(uint32_t Result);
