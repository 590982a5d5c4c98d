#include "system/msys_pty_name.hpp"

namespace testrun {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// Takes `prefix` off the front of `text` when it is there.
bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Takes one or more characters of the class off the front of `text`.
template <class Class>
bool take_some(std::string_view& text, Class in_class) {
    std::size_t count = 0;
    while (count < text.size() && in_class(text[count])) ++count;
    text.remove_prefix(count);
    return count > 0;
}

}  // namespace

bool is_msys_pty_name(std::string_view name) {
    return take(name, "\\") && (take(name, "msys-") || take(name, "cygwin-")) &&
           take_some(name, is_hex) && take(name, "-pty") && take_some(name, is_decimal) &&
           (take(name, "-to-master") || take(name, "-from-master")) && name.empty();
}

}  // namespace testrun
