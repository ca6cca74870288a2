#pragma once
// What every window of the console shares.

#include <cstdint>
#include <string>

// The caption of every console window: the product's package name, at most 255 characters.
std::string GetApplicationTitle();

class QComboBox;
class QPixmap;

// A picture of the console's resources by its file name ("wait.png", "user.png").
QPixmap ConsolePicture(const char* Name);

// Keeps Combo as wide as a few dozen characters whatever its entries hold (a storage account's
// folder may hold hundreds), so that no dialog grows wider than the screen: the choice shown
// and the entries of the list are elided in the middle, and the whole text of each is its
// tooltip, and the box's for the choice. Call once its entries are added. GUI thread.
void ElideLongEntries(QComboBox* Combo);

// The server's refusal of a change by a user who may only use the object (a backup he shares
// but does not own): "Invalid object - or the object is not owned by you.".
inline constexpr uint32_t kNotOwnedCode = 568;

// The server's codes of a refused change that the console explains (their texts are the
// server's own).
inline constexpr uint32_t kNotAllowedDeleteRefusal = 559; // "Not allowed to delete this backup."
inline constexpr uint32_t kObjectNotFoundCode = 566;      // "Requested object(s) not found."
inline constexpr uint32_t kCannotDeleteRefusal = 569;     // "Cannot delete the requested object."
inline constexpr uint32_t kSystemUserRefusal = 574;       // "Invalid action for system user."
inline constexpr uint32_t kAlreadyExistsRefusal = 575;    // "Object already exists."
inline constexpr uint32_t kInvalidValueRefusal = 576;     // a value the server does not take
inline constexpr uint32_t kTooManyObjectsRefusal = 578;   // "Maximum number of objects reached, aborted."
inline constexpr uint32_t kLastAdministratorRefusal = 571; // the last administrator would go
inline constexpr uint32_t kStorageFolderRefusal = 572;     // a storage folder that cannot hold backups

// A refusal of the server with the low 16 bits Code and its Reason (either may be "") as the
// end of a sentence of ours that names the code already: the console's own French text when it
// knows the code, the server's text beside it ("Cet objet existe déjà (Object already exists)."),
// else the server's text alone; "" when there is neither. The code the gateway repeats after
// the reason (" (575)") is left out.
std::string RefusalSentence(uint32_t Code, const std::string& Reason);

// What the administrator can do about a refusal of the server with the low 16 bits Code, in
// the console's words; "" for a code the console does not explain.
std::string RefusalAdvice(uint32_t Code);

// What a save that the server refused says: "Le serveur a refusé l'enregistrement (code %d)."
// with the low 16 bits of the linkgate result, the refusal after the code when there is one
// ("... (code %d) : <RefusalSentence>"), then on a line of its own what to do (RefusalAdvice;
// a 568 says who may make the change).
std::string SaveRefusedText(uint32_t Result, const std::string& Reason = "");

// What a deletion that the server refused says: What (the console's sentence, ending with its
// own stop), then "Le serveur a refusé (code %d) : <RefusalSentence>" and what to do: Advice when the
// server could not delete the object (it is still in use; the caller knows by what), else
// RefusalAdvice.
std::string DeleteRefusedText(const std::string& What, uint32_t Result, const std::string& Reason,
                              const std::string& Advice);
