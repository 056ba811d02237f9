#pragma once
// The one way a message is filled in: each "%s" or "%d" of its pattern takes the next argument, a
// text as it is, a number in decimal.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaro::platform {

// One argument of a message: a text or a whole number.
class MessageArgument {
public:
    MessageArgument(std::string_view text) : text_(text) {}
    MessageArgument(const std::string& text) : text_(text) {}
    MessageArgument(const char* text) : text_(text) {}
    template <std::integral Number>
    MessageArgument(Number number) : number_(static_cast<std::int64_t>(number)), isNumber_(true)
    {
    }

    void appendTo(std::string& out) const;

private:
    std::string_view text_;
    std::int64_t number_ = 0;
    bool isNumber_ = false;
};

// The pattern with each "%s" or "%d" replaced by the next argument, in order. Only the pattern is
// scanned, so an argument that holds "%s" or "%d" stays as it is; a placeholder without an argument
// left stays too.
std::string formatMessage(std::string_view pattern, std::initializer_list<MessageArgument> arguments);

}  // namespace tessaro::platform
