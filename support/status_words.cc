// Words for record-manager statuses and the library's result codes, and the
// support library's version, for hosts that show them to people.
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

extern "C" {

// Each return is a string literal, so the pointer stays valid for the life of the program and the
// caller must not free it. The parameter is a plain int32_t and the switch has a default, so a new
// status constant without a case here still compiles and reads as "error".
const char* pelmarin_support_status_text(int32_t status) {
  switch (status) {
    case PELMARIN_STATUS_OK:
      return "success";
    case PELMARIN_STATUS_INVALID_OPERATION:
      return "invalid operation";
    case PELMARIN_STATUS_IO_ERROR:
      return "I/O error";
    case PELMARIN_STATUS_FILE_NOT_OPEN:
      return "file not open";
    case PELMARIN_STATUS_KEY_NOT_FOUND:
      return "key value not found";
    case PELMARIN_STATUS_DUPLICATE_KEY:
      return "duplicate key value";
    case PELMARIN_STATUS_INVALID_KEY_NUMBER:
      return "invalid key number";
    case PELMARIN_STATUS_DIFFERENT_KEY_NUMBER:
      return "different key number";
    case PELMARIN_STATUS_INVALID_POSITIONING:
      return "invalid positioning";
    case PELMARIN_STATUS_END_OF_FILE:
      return "end of file";
    case PELMARIN_STATUS_INVALID_FILE_NAME:
      return "invalid file name or path too long";
    case PELMARIN_STATUS_FILE_NOT_FOUND:
      return "file not found";
    case PELMARIN_STATUS_DISK_FULL:
      return "disk full";
    case PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT:
      return "key buffer too short";
    case PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT:
      return "data buffer too short";
    case PELMARIN_STATUS_INVALID_KEY_COUNT:
      return "invalid number of keys";
    case PELMARIN_STATUS_INVALID_KEY_POSITION:
      return "key segment outside the record";
    case PELMARIN_STATUS_INVALID_RECORD_LENGTH:
      return "invalid record length";
    case PELMARIN_STATUS_INVALID_KEY_DEFINITION:
      return "invalid key definition";
    case PELMARIN_STATUS_NOT_A_RECORD_FILE:
      return "not a record file";
    case PELMARIN_STATUS_OLDER_FORMAT:
      return "record files of the older format";
    case PELMARIN_STATUS_TRANSACTION_ERROR:
      return "transaction rolled back by the database";
    case PELMARIN_STATUS_TRANSACTION_ACTIVE:
      return "transaction already open";
    case PELMARIN_STATUS_NO_TRANSACTION:
      return "no transaction open";
    case PELMARIN_STATUS_OPERATION_NOT_ALLOWED:
      return "operation not allowed";
    case PELMARIN_STATUS_INVALID_RECORD_ADDRESS:
      return "invalid record address";
    case PELMARIN_STATUS_ACCESS_DENIED:
      return "access denied";
    case PELMARIN_STATUS_FILE_EXISTS:
      return "file exists";
    case PELMARIN_STATUS_CONFLICT:
      return "conflict with another writer";
    // Both busy statuses share one text, so the words can't be mapped back to a status; a host
    // that must tell them apart has to compare the number.
    case PELMARIN_STATUS_RECORD_BUSY:
    case PELMARIN_STATUS_FILE_BUSY:
      return "busy: another process holds the file";
    case PELMARIN_STATUS_HANDLE_TABLE_FULL:
      return "too many open files";
    case PELMARIN_STATUS_SERVER_UNAVAILABLE:
      return "database server unavailable";
    case PELMARIN_STATUS_MODULE_MISSING:
      return "database server backend not installed";
    case PELMARIN_STATUS_INVALID_PROPERTY:
      return "invalid property name or value";
    // Takes whatever has no case above, negative values included, so the result is never null.
    default:
      return "error";
  }
}

// Result codes are a separate numbering from the statuses above: passing a status here gives
// unrelated words or "unknown result". As there, the text is a literal that is not to be freed.
const char* pelmarin_support_result_text(int32_t result) {
  switch (result) {
    case 0:
      return "success";
    case 3:
      return "record files unavailable or write failed";
    // One code stands for two situations, and the text names both because the number alone can't
    // tell which occurred.
    case 4:
      return "bad argument, or no record to change";
    case 6:
      return "not found";
    case 7:
      return "code already used";
    // The numbers between the cases end here too: 5, for example, gives "unknown result".
    default:
      return "unknown result";
  }
}

// The macro is expanded when this file is compiled, so a host gets the version the library was
// built with, even if its own headers differ.
const char* pelmarin_support_version(void) { return PELMARIN_VERSION_STRING; }

}  // extern "C"
