package pipe.bridge;

import static org.junit.jupiter.api.Assertions.fail;

import org.junit.jupiter.api.Test;

/** Made-up tests for the skip list's own checks: one that passes and one that fails. */
class ListedCasesTest {
    @Test
    void passes() {}

    @Test
    void fails() {
        fail("the failure a listed test is expected to have");
    }
}
