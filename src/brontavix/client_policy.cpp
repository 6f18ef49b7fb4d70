/*
 * Returns default policies, whose values come from the structs' member initialisers.
 */
#include "brontavix/client_policy.h"

namespace brontavix {

ClientPolicy NewClientPolicy() { return ClientPolicy{}; }

BasePolicy NewPolicy() { return BasePolicy{}; }

}  // namespace brontavix
