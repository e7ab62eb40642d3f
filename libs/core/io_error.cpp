#include "core/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace plenk {

std::string io_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_text(ec.value());
    return ec.message();
}

}  // namespace plenk
