// Not built yet: passes every text unchanged, replaced when the platform layer is written.
#include "platform/charset.h"

struct TextEdge::Impl {};
TextEdge::TextEdge() : impl_(std::make_unique<Impl>()) {}
TextEdge::~TextEdge() = default;
void TextEdge::configure_from_environment() {}
void TextEdge::set_console_charset(const char*) {}
bool TextEdge::console_is_utf8() const { return true; }
std::string TextEdge::to_console(std::string_view s) { return std::string(s); }
std::string TextEdge::host_to_console(std::string_view s) { return std::string(s); }
std::string TextEdge::host_to_local(std::string_view s) { return std::string(s); }
std::string TextEdge::local_to_host(std::string_view s) { return std::string(s); }
