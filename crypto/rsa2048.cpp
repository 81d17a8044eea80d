#include "crypto/rsa2048.h"
