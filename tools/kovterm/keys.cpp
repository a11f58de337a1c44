/*
 * Decides what each key typed at the terminal means and converts the escape key between its
 * written form and its byte. key_step keeps no state: the caller stores the returned mode and
 * passes it in with the next key.
 */
#include "keys.h"

// The menu lasts for one key, since every branch of it returns to terminal mode.
KeyStep key_step(KeyMode mode, uint8_t key, uint8_t escape_key) {
    switch (mode) {
        case KeyMode::terminal:
            if (key == escape_key) return {KeyEvent::open_menu, KeyMode::menu};
            return {KeyEvent::to_line, KeyMode::terminal};
        case KeyMode::menu:
            // Tested before the letters, so an escape key set to "q" sends itself when pressed
            // twice instead of quitting.
            if (key == escape_key) return {KeyEvent::send_escape, KeyMode::terminal};
            switch (key) {
                case 'q':
                case 'Q':
                    return {KeyEvent::quit, KeyMode::terminal};
                case 'b':
                case 'B':
                    return {KeyEvent::send_break, KeyMode::terminal};
                case 'k':
                case 'K':
                    return {KeyEvent::start_kov, KeyMode::terminal};
                case 'l':
                case 'L':
                    return {KeyEvent::toggle_log, KeyMode::terminal};
                default:
                    return {KeyEvent::close_menu, KeyMode::terminal};
            }
    }
    return {KeyEvent::to_line, KeyMode::terminal};
}

// Control keys lie 0x40 below '@' to '_': "^]" is 0x5D - 0x40 = 0x1D. Lower-case letters count
// from 1, so "^a" and "^A" both give 1. A lone "^" has size 1 and means the character itself.
std::optional<uint8_t> parse_escape_key(std::string_view text) {
    if (text.size() == 2 && text[0] == '^') {
        const char c = text[1];
        if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
        if (c >= '@' && c <= '_') return static_cast<uint8_t>(c - '@');
        return std::nullopt;
    }
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    return std::nullopt;
}

std::string key_name(uint8_t key) {
    // Adding '@' undoes the subtraction in parse_escape_key: 0x1D becomes ']', shown as "^]". The
    // braces build a string of two characters.
    if (key < 0x20) return std::string{'^', static_cast<char>(key + '@')};
    if (key == 0x7F) return "^?";
    return std::string(1, static_cast<char>(key));
}

const char* to_string(KeyEvent event) {
    switch (event) {
        case KeyEvent::to_line:
            return "to_line";
        case KeyEvent::open_menu:
            return "open_menu";
        case KeyEvent::quit:
            return "quit";
        case KeyEvent::send_break:
            return "send_break";
        case KeyEvent::start_kov:
            return "start_kov";
        case KeyEvent::toggle_log:
            return "toggle_log";
        case KeyEvent::send_escape:
            return "send_escape";
        case KeyEvent::close_menu:
            return "close_menu";
    }
    return "?";
}
