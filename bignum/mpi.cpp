#include "bignum/mpi.h"
