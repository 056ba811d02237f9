#include "engine/conversion_state.hpp"
