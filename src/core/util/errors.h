#pragma once
// One error hierarchy for the whole application. A failure propagates as an exception and is
// caught at three boundaries only: the tool dispatcher, the HTTP route and each background step.
#include <exception>
#include <stdexcept>
#include <string>

namespace kelvory {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
  // Short type name used in log lines and error texts ("ValueError: bad date").
  virtual const char* type() const noexcept { return "Error"; }
};

// Bad input from a caller, a file or a peer.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "ValueError"; }
};

// Something named does not exist (file, chat, message, key).
class NotFound : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "NotFound"; }
};

// Local input/output failed.
class IoError : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "IoError"; }
};

// A time limit passed.
class Timeout : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "Timeout"; }
};

// The user stopped the work; the text is always "cancelled_by_user".
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled_by_user") {}
  const char* type() const noexcept override { return "Cancelled"; }
};

// A network request failed or answered with an error status.
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& what, std::string body = {})
      : Error(what), status_(status), body_(std::move(body)) {}
  const char* type() const noexcept override { return "HttpError"; }
  int status() const noexcept { return status_; }   // 0 when no answer arrived
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

// "Type: text" for any exception (std exceptions get their own family name).
std::string error_text(const std::exception& e);
const char* error_type(const std::exception& e);

}  // namespace kelvory
