#pragma once
// The words of a program's command line taken in turn, as the three programs read them: "--" ends the
// options; a word that does not start with '-' (or is "-" alone) is positional; "--name=value" carries
// its value inline, else an option's value is the next word. Each program names its own options and
// throws its own usage error, UsageError{text}.
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::platform {

// A whole number and nothing else: an optional '+', then decimal digits to the end (no blanks).
inline std::optional<int> wholeNumber(const std::string& text)
{
    const std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (first == last) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// A word as the usage messages show it.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

template <class UsageError>
class OptionWords {
public:
    explicit OptionWords(const std::vector<std::string>& args) : args_(args) {}

    // Moves to the next option, keeping the positional words passed on the way; false at the end.
    bool next()
    {
        while (next_ < args_.size()) {
            const std::string& word = args_[next_++];
            if (optionsEnded_ || word.size() < 2 || word[0] != '-') {
                positional_.push_back(word);
                continue;
            }
            if (word == "--") {
                optionsEnded_ = true;
                continue;
            }
            name_ = word;
            inlineValue_.reset();
            if (const auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
                name_ = word.substr(0, eq);
                inlineValue_ = word.substr(eq + 1);
            }
            return true;
        }
        return false;
    }

    // The option's name, without an inline value.
    const std::string& name() const { return name_; }
    const std::optional<std::string>& inlineValue() const { return inlineValue_; }
    // The option's value: inline, or the next word.
    std::string value()
    {
        if (inlineValue_) return *inlineValue_;
        if (next_ >= args_.size()) throw UsageError{name_ + " needs a value"};
        return args_[next_++];
    }
    // An option that takes no value.
    void flag(bool& target)
    {
        if (inlineValue_) throw UsageError{name_ + " takes no value"};
        target = true;
    }
    std::vector<std::string>& positional() { return positional_; }

private:
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;  // the next word to read
    bool optionsEnded_ = false;
    std::string name_;
    std::optional<std::string> inlineValue_;
    std::vector<std::string> positional_;
};

}  // namespace tessaro::platform
