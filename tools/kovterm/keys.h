// The keyboard of the terminal: every key goes to the line but the escape key, which opens a
// one-line menu; the next key chooses from it. The transition is pure (a key and the mode in,
// the event and the next mode out), so that the menu is tested as a table; the effects are the
// terminal's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr uint8_t DEFAULT_ESCAPE_KEY = 0x1D;  // Ctrl-], as telnet has it

enum class KeyMode { terminal, menu };

enum class KeyEvent {
    to_line,      // the key goes to the host
    open_menu,    // the escape key: show the menu
    quit,         // q
    send_break,   // b
    start_kov,    // k
    toggle_log,   // l
    send_escape,  // the escape key again: it goes to the host itself
    close_menu,   // any other key: back to the terminal, the key dropped
};

struct KeyStep {
    KeyEvent event = KeyEvent::to_line;
    KeyMode next = KeyMode::terminal;
};

[[nodiscard]] KeyStep key_step(KeyMode mode, uint8_t key, uint8_t escape_key);

// "^]", "^A" .. "^_" (a letter in either case) or one plain character; empty when the text names
// no single key.
[[nodiscard]] std::optional<uint8_t> parse_escape_key(std::string_view text);
// The key as a user reads it: "^]" for a control key, else the character.
[[nodiscard]] std::string key_name(uint8_t key);
[[nodiscard]] const char* to_string(KeyEvent event);
