/*
 * Fills a pattern in one pass from left to right, each argument writing itself onto the end of the
 * result.
 */
#include "platform/message_format.hpp"

namespace tessaro::platform {

void MessageArgument::appendTo(std::string& out) const
{
    if (isNumber_)
        out += std::to_string(number_);
    else
        out += text_;
}

std::string formatMessage(std::string_view pattern, std::initializer_list<MessageArgument> arguments)
{
    std::string result;
    auto next = arguments.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool placeholder = pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd');
        if (placeholder && next != arguments.end()) {
            (next++)->appendTo(result);
            ++i;
            continue;
        }
        // A '%' before other characters is plain text, so "%%s" filled with "a" gives "%a".
        result += pattern[i];
    }
    return result;
}

}  // namespace tessaro::platform
