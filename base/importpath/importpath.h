// Which package and which function registered something (a flag, a page).
//
// Registering code is identified by qualified function names: the package's
// import path, a dot, and the function's name within the package (which may
// contain more dots). Call sites are captured with std::source_location by
// the public registering functions; `QualifiedName` turns one into that
// form, and `ImportPath` / `FunctionName` derive the two recorded texts from
// the ordered names of up to five frames, innermost first. Names of the
// alternative compiler's encoded form are understood as well.
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace zb::importpath {

// The path of a source file relative to the repository (or to the generated
// sources), as "base/log/settings.cc". Paths outside both come back cleaned.
std::string SourcePath(std::string_view file);

// The import path of the package a source file belongs to: the repository
// root name, "/" and the file's directory ("zunderby/base/log"), or "main"
// for the tool's own directory.
std::string PackageOf(std::string_view file);

// The qualified name of the function around a call site, with C++ spelling
// mapped onto the package form: the package namespace is dropped, nested
// names are joined by ".", closures are part of their enclosing function,
// and a package's start-up function `Init` is its initialiser "init".
//   void zb::log::Init()            in base/log/x.cc  -> "zunderby/base/log.init"
//   zb::flag::FlagSet::Set(...)     in base/flag/x.cc -> "zunderby/base/flag.FlagSet.Set"
std::string QualifiedName(const std::source_location& site);

// Whether `name` is in the alternative compiler's encoded form.
bool IsEncoded(std::string_view name);

// The import path of the registering function, "???" when there is none.
std::string ImportPath(std::span<const std::string> frames);
// The full name of the registering function, "???" when there is none.
std::string FunctionName(std::span<const std::string> frames);

// The same for one captured call site.
std::string ImportPath(const std::source_location& site);
std::string FunctionName(const std::source_location& site);

void Init();

}  // namespace zb::importpath
