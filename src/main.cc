// litseek: start-up, the main part, the end steps. Nothing else lives here.
#include "core/driver.h"
#include "io/program.h"

int main(int argc, char** argv) {
  litseek::reset_program_state();
  litseek::start_up(argc, argv);
  litseek::search_main();
  litseek::end_program();
}
