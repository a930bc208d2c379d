#pragma once
// The tool names of an approval list, checked while a signature converts them: a sequence of str
// like any list argument, and none of them empty (ValueError with the builder's text), since the
// direct tools' gate has no toolset name and "" would select every one of them. A failure names
// its parameter the way the callable's other conversions do.

#include <string>
#include <vector>

#include "quorvantis/python/args.hpp"

namespace quorvantis::python {

struct ApprovalToolNames {
  std::vector<std::string> names;
};

bool from_py(PyObject* object, ApprovalToolNames& out);

}  // namespace quorvantis::python
