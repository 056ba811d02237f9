#include "engine/conversion_state.hpp"
#include "engine/control_panel.hpp"
