#pragma once
// Opens a URL with the desktop's handler for its scheme, without waiting for the handler.
// Implementations are thread-safe.
#include <string>

namespace pill {

class UrlOpener {
public:
    enum class Result {
        opened,      // the opener was started; what the handler then does is not known
        invalidUrl,  // the text is not a URL (no scheme, or characters a URL cannot hold)
        notStarted,  // the opener could not be started
    };

    virtual ~UrlOpener() = default;
    virtual Result open(const std::string& url) = 0;

    // A scheme (a letter, then letters, digits, "+", "-" or "."), a ":", and no blank or control
    // character anywhere.
    static bool isUrl(const std::string& text);
};

}  // namespace pill
