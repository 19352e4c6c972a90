// litseek: start-up, the main part, the end steps. Nothing else lives here.
#include <new>

#include "core/driver.h"
#include "io/program.h"

int main(int argc, char** argv) {
  litseek::reset_program_state();
  try {
    litseek::start_up(argc, argv);
    litseek::search_main();
  } catch (const std::bad_alloc&) {
    litseek::stop_out_of_room();
  }
  litseek::end_program();
}
