/*
 * Gives each Uri form its fixed name.
 */
#include "core/uri.hpp"

namespace tavirin {

const char* uri_form_name(Uri::Form form) {
    switch (form) {
        case Uri::Form::PathUri:
            return "PathUri";
        case Uri::Form::AppleBookmarkUri:
            return "AppleBookmarkUri";
        case Uri::Form::AppleFileUri:
            return "AppleFileUri";
        case Uri::Form::AndroidUri:
            return "AndroidUri";
    }
    // Reached only by a value outside the enumerators, so the result is never null.
    return "PathUri";
}

}  // namespace tavirin
