#include "desktop_fixture.h"

namespace tessel::testing {
namespace {

}  // namespace
}  // namespace tessel::testing
