// The failures that operations raise; callers catch them by kind.
#pragma once

#include <stdexcept>
#include <string>

namespace nordvella {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A facility (GUI toolkit, tray, screen capture component) cannot be used on this machine.
class NotAvailable : public Error {
public:
    using Error::Error;
};

// Screen capture failed; the message is the one shown to the user.
class CaptureError : public Error {
public:
    using Error::Error;
};

// The records database was closed.
class StorageClosed : public Error {
public:
    using Error::Error;
};

// A SQLite statement failed.
class StorageError : public Error {
public:
    using Error::Error;
};

// A value that cannot be converted to a configuration field's kind.
class ConversionError : public Error {
public:
    using Error::Error;
};

}  // namespace nordvella
