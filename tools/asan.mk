# Makevars for a build under AddressSanitizer and UndefinedBehaviorSanitizer.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SAN)
CXXFLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
