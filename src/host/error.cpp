/*
 * Prints a failed error's message without its hints, and success as "<nil>".
 */
#include "host/error.h"

#include <ostream>

namespace orvex {

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e.failed_ ? e.message_ : "<nil>"); }

}  // namespace orvex
