/*
 * Decides what a key press means and converts the escape key between its text form and its byte.
 * key_step keeps no state: the caller passes the current mode and must store the returned one for
 * the next key. The menu lasts one key, since each of its outcomes leads back to Terminal.
 */
#include "keys.h"

KeyStep key_step(KeyMode mode, uint8_t key, uint8_t escape_key) {
    switch (mode) {
        case KeyMode::Terminal:
            if (key == escape_key) return {KeyEvent::OpenMenu, KeyMode::Menu};
            return {KeyEvent::ToLine, KeyMode::Terminal};
        case KeyMode::Menu:
            // Tested before the letters, so the escape key wins over a command: with 'q' as the
            // escape key, only 'Q' still quits.
            if (key == escape_key) return {KeyEvent::SendEscape, KeyMode::Terminal};
            switch (key) {
                case 'q':
                case 'Q':
                    return {KeyEvent::Quit, KeyMode::Terminal};
                case 'b':
                case 'B':
                    return {KeyEvent::SendBreak, KeyMode::Terminal};
                case 'k':
                case 'K':
                    return {KeyEvent::StartKov, KeyMode::Terminal};
                case 'l':
                case 'L':
                    return {KeyEvent::ToggleLog, KeyMode::Terminal};
                default:
                    return {KeyEvent::CloseMenu, KeyMode::Terminal};
            }
    }
    return {KeyEvent::ToLine, KeyMode::Terminal};
}

std::optional<uint8_t> parse_escape_key(std::string_view text) {
    if (text.size() == 2 && text[0] == '^') {
        const char c = text[1];
        // Both cases give the same code, "^a" and "^A" being 1; "^]" is 0x5D - 0x40 = 0x1D.
        if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
        if (c >= '@' && c <= '_') return static_cast<uint8_t>(c - '@');
        return std::nullopt;
    }
    // A lone "^" lands here and names the caret key itself.
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    return std::nullopt;
}

std::string key_name(uint8_t key) {
    // Adding 0x40 reverses the parse: 0x1D becomes ']', shown as "^]".
    if (key < 0x20) return std::string{'^', static_cast<char>(key + '@')};
    if (key == 0x7F) return "^?";
    return std::string(1, static_cast<char>(key));
}

const char* to_string(KeyEvent event) {
    switch (event) {
        case KeyEvent::ToLine:
            return "ToLine";
        case KeyEvent::OpenMenu:
            return "OpenMenu";
        case KeyEvent::Quit:
            return "Quit";
        case KeyEvent::SendBreak:
            return "SendBreak";
        case KeyEvent::StartKov:
            return "StartKov";
        case KeyEvent::ToggleLog:
            return "ToggleLog";
        case KeyEvent::SendEscape:
            return "SendEscape";
        case KeyEvent::CloseMenu:
            return "CloseMenu";
    }
    return "?";
}
