// The back end's help page, kept apart from the window's sources: the toolkit's keyword macros
// (signals, slots) clash with names of the back end's headers.

#include "help_page.hpp"

#include "service/cli/faq.hpp"

std::string help_page() {
    return tavirin::service::cli::faq_html();
}
