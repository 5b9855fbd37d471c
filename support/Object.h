// The root class of objects that containers release "as objects" (through a virtual
// destructor), such as the items of a balanced tree freed by FreeAndClear.
#pragma once

namespace tes {

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

} // namespace tes
