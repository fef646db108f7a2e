#pragma once
// The page the back end answers to Faq.

#include <string>

std::string help_page();
