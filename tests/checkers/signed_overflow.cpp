// Adds to the largest int: the signed overflow that
// UndefinedBehaviorSanitizer exists to see.

#include <climits>

int main(int argc, char ** /*argv*/)
{
    volatile int largest = INT_MAX; // volatile: the sum is made at run time
    const int sum = largest + argc;
    return sum == 0 ? 1 : 0;
}
