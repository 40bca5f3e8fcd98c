// Puts the test token type into the factory's table for PIV cards when the
// test build of the library loads.
#include "MiniFactory.h"
#include "TestToken.h"

namespace {

__attribute__((constructor)) void RegisterTestToken()
{
    ViZevuDorera::SetTokenConstructorForTest(2, pivtest::TestToken::Make);
}

}  // namespace
