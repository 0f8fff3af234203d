// Texts of the control link made safe for a terminal: a peer on the control port must not be
// able to move the cursor, set the window title or hide lines by what it sends.
#pragma once

#include <string>
#include <string_view>

enum class TerminalStyle {
    // A text shown as it is: every C0 control (line feed included), DEL and every byte that is
    // not valid UTF-8 as \xNN, the C1 controls U+0080..U+009F as \u00NN.
    Text,
    // Serialised JSON, whose line feeds are the serialiser's own (it writes those inside strings
    // as \n): line feeds stay, every other control becomes \u00NN, the JSON escape of the same
    // character, so the output still parses to the same value.
    Json,
};

// The only way a text of the control link reaches the utility's output.
std::string terminal_safe(std::string_view text, TerminalStyle style = TerminalStyle::Text);
