#pragma once
// Uri: where a file is. At most one form, each carrying one text; an empty Uri (no form) is
// a valid location and differs from an absent one. Only the path form is made and resolved
// on this system; the other forms come from peers of other platforms and are kept as given.

#include <optional>
#include <string>
#include <utility>

namespace tavirin {

struct Uri {
    // The numbers are the order of the forms in the stored and wire forms.
    enum class Form : unsigned char {
        PathUri = 0,
        AppleBookmarkUri = 1,
        AppleFileUri = 2,
        AndroidUri = 3
    };

    struct Inner {
        Form form = Form::PathUri;
        std::string text{};

        friend bool operator==(const Inner&, const Inner&) = default;
    };

    std::optional<Inner> inner{};

    static Uri from_path(std::string path) { return Uri{Inner{Form::PathUri, std::move(path)}}; }
    // The path text of the path form; nothing for the other forms and for an empty Uri.
    const std::string* path() const {
        return inner && inner->form == Form::PathUri ? &inner->text : nullptr;
    }

    friend bool operator==(const Uri&, const Uri&) = default;
};

// "PathUri", "AppleBookmarkUri", "AppleFileUri", "AndroidUri".
const char* uri_form_name(Uri::Form form);

}  // namespace tavirin
