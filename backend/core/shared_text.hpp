#pragma once
// SharedText: the text of a text message, shared by every copy of its record. Storage publishes
// its list of texts on each change and the list's readers keep copies of records (to deliver,
// to copy, to remove, to save); with the bytes shared, a text costs its length once however
// many copies of its record exist. A text never changes once made.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace tavirin {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    const std::string& str() const { return text_ ? *text_ : empty(); }
    std::size_t size() const { return text_ ? text_->size() : 0; }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
        return out << text.str();
    }

private:
    static const std::string& empty() {
        // Never destroyed: texts are still read while an exit handler stops the back end.
        static const auto* none = new std::string;
        return *none;
    }

    std::shared_ptr<const std::string> text_;
};

}  // namespace tavirin
