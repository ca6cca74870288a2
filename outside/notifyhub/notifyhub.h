#pragma once
// Stand-in for the maker's message library: a text for the desktop program, which listens on
// a TCP port of this computer (the port of desktop.ini, profilestore.h).

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

struct TKsDesktopMessage {
    char Host[255]; // "127.0.0.1", at most 254 characters and a NUL
    int32_t Port;
    uint8_t Flag;          // 0
    uint8_t Reserved[769]; // zeros
};
static_assert(sizeof(TKsDesktopMessage) == 1029);
static_assert(offsetof(TKsDesktopMessage, Host) == 0);
static_assert(offsetof(TKsDesktopMessage, Port) == 255);
static_assert(offsetof(TKsDesktopMessage, Flag) == 259);
static_assert(offsetof(TKsDesktopMessage, Reserved) == 260);

#pragma pack(pop)

extern "C" {
// Connects to Message.Host (a numeric address) on Message.Port, writes Text and a line feed
// and closes. False when nobody listens, the address or port is not valid, or the text could
// not be written within 5 seconds. A null Text is the empty text.
bool ksbSendMessage(TKsDesktopMessage Message, const char* Text);
}
