// Functions of shared libraries that the agent opens when it first needs them.
//
// A linked library is loaded and relocated at every start, -version included; libcurl and the
// shared libcrypto are opened on first use instead (base/http.cpp and base/openssl_binding.h say
// why). A table of such functions is declared from one list of names, so that each function is
// named once and typed by its own declaration in the library's header:
//
//     #define ZLIB_FUNCTIONS(X) X(deflateInit_) X(deflate) X(deflateEnd)
//     VELA_FUNCTION_TABLE(ZlibFunctions, ZLIB_FUNCTIONS);
//     Result<ZlibFunctions> zlib = bindFunctions<ZlibFunctions>(library, "libz");
//
// Each field is a pointer named after its function (`zlib->deflate(...)`), so a call reads like
// a call of the library. Failures: a library that cannot be opened, or one that lacks a function
// of the table; the error names the library.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vela {

// Opens a library with every symbol resolved at once and none added to the process's global
// scope. Fails with "cannot load <what>: <the loader's reason>".
Result<void*> openLibrary(const char* soname, std::string_view what);

// Resolves the functions of one library and remembers whether one was missing.
class FunctionBinder {
 public:
  explicit FunctionBinder(void* library) : library_(library) {}

  template <typename Fn>
  void bind(const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(resolve(name));
  }
  // Fails with "cannot load <what>: a function is missing" when a name was not found.
  Status status(std::string_view what) const;

 private:
  void* resolve(const char* name);

  void* library_;
  bool complete_ = true;
};

#define VELA_FUNCTION_TABLE_FIELD(name) decltype(&::name) name = nullptr;
#define VELA_FUNCTION_TABLE_BIND(name) binder.bind(#name, name);
// A struct `Table` with one pointer per function that LIST names, and the member that binds them.
#define VELA_FUNCTION_TABLE(Table, LIST)                                              \
  struct Table {                                                                      \
    LIST(VELA_FUNCTION_TABLE_FIELD)                                                   \
    void bindAll(::vela::FunctionBinder& binder) { LIST(VELA_FUNCTION_TABLE_BIND) } \
  }

// Every function of `Table` resolved in `library`, or the error when one is missing.
template <typename Table>
Result<Table> bindFunctions(void* library, std::string_view what) {
  Table table;
  FunctionBinder binder(library);
  table.bindAll(binder);
  if (auto complete = binder.status(what); !complete) return fail(complete.error());
  return table;
}

}  // namespace vela
