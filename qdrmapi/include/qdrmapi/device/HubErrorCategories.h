#pragma once
// The error categories of hub failures: a command line that does not answer, the error
// numbers a hub prints, and the kernel return codes met while reading the USB tree.
// Platform errors (errno values) stay in the generic category.
#include <boost/system/error_category.hpp>
#include <string>

namespace qdrm::api {

class _api_boost_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
extern const _api_boost_error_category api_boost_error_category;

// The values of the hub-not-answering category.
enum class ApiError : int {
    UnresponsiveHub = 1,        // bytes came while bringing up the prompt, but no prompt
    CommandLineNotResponding = 2,  // nothing came at all
};

class IOKit_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
extern const IOKit_error_category iokit_error_category;

namespace cli {

class cli_boost_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
extern const cli_boost_error_category boost_error_category;

}  // namespace cli

boost::system::error_code MakeErrorCode(ApiError value);

}  // namespace qdrm::api
