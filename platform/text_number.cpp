/*
 * Turns text into an int, either taking the digits that lead it or refusing whatever is not wholly
 * a number in range.
 */
#include "platform/text_number.hpp"

#include <cstdint>
#include <limits>

#include "platform/exception.hpp"
#include "platform/message_format.hpp"

namespace tessaro::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int lenientToInt(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // For example, "4294967297" ends as 1.
    std::uint32_t value = 0;  // unsigned, so overflow wraps without undefined behaviour
    while (i < text.size() && isDigit(text[i])) value = value * 10u + static_cast<std::uint32_t>(text[i++] - '0');
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

int strToInt(std::string_view text)
{
    auto fail = [&]() -> int { RaiseError<EConvertError>(formatMessage(message::InvalidInteger, {text})); };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text, spaces alone and a lone sign end here.
    if (i == text.size()) return fail();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!isDigit(text[i])) return fail();
        value = value * 10 + (text[i] - '0');
        // One above the int maximum passes for now, because "-2147483648" gathers 2147483648
        // before its sign is applied. Checking after each digit also keeps the 64-bit value from
        // overflowing on long text.
        if (value > std::int64_t{std::numeric_limits<int>::max()} + 1) return fail();
    }
    if (negative) value = -value;
    // Without a minus sign, 2147483648 is refused here.
    if (value > std::numeric_limits<int>::max()) return fail();
    return static_cast<int>(value);
}

}  // namespace tessaro::platform
