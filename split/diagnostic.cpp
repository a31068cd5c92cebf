#include "split/diagnostic.h"

#include <iostream>

void PrintLine(LPCSTR message, LPCSTR subject) {
  std::cout << "\r\n" << message << subject << std::endl;
}
