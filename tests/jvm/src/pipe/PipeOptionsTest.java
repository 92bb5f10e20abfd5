package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.time.Duration;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * PipeOptions and ClientOptions: their defaults, and withers that change one thing each and check
 * their range.
 */
class PipeOptionsTest {
    @Test
    void defaultsAreBytesBothWaysUnlimitedWithSixtyFourKibibytesAndFiftyMilliseconds() {
        PipeOptions options = PipeOptions.defaults();
        assertEquals(PipeMode.BYTE, options.mode());
        assertEquals(PipeDirection.DUPLEX, options.direction());
        assertEquals(PipeOptions.UNLIMITED_INSTANCES, options.maxInstances());
        assertEquals(255, PipeOptions.UNLIMITED_INSTANCES);
        assertEquals(65536, options.bufferSize());
        assertEquals(Duration.ofMillis(50), options.defaultTimeout());
        assertEquals(true, options.firstInstance());
        assertEquals(PipeOptions.UNLIMITED_MESSAGE_SIZE, options.maxMessageSize());
        assertEquals(Integer.MAX_VALUE, PipeOptions.UNLIMITED_MESSAGE_SIZE);
    }

    static Stream<Arguments> withers() {
        return Stream.of(
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withMode(PipeMode.MESSAGE), "mode=MESSAGE"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withDirection(PipeDirection.INBOUND), "direction=INBOUND"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withMaxInstances(1), "maxInstances=1"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withMaxInstances(254), "maxInstances=254"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withBufferSize(0), "bufferSize=0"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withDefaultTimeout(Duration.ofSeconds(2)), "defaultTimeout=PT2S"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withFirstInstance(false), "firstInstance=false"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withMaxMessageSize(0), "maxMessageSize=0"),
                Arguments.of((UnaryOperator<PipeOptions>) o -> o.withMaxMessageSize(Integer.MAX_VALUE - 8),
                        "maxMessageSize=" + (Integer.MAX_VALUE - 8)));
    }

    @ParameterizedTest
    @MethodSource("withers")
    void eachWitherChangesOnlyItsOwnValue(UnaryOperator<PipeOptions> wither, String changed) {
        PipeOptions defaults = PipeOptions.defaults();
        PipeOptions options = wither.apply(defaults);
        assertNotEquals(defaults, options);
        assertEquals(PipeOptions.defaults(), defaults, "the defaults stay as they were");
        String[] before = fields(defaults);
        String[] after = fields(options);
        for (int i = 0; i < before.length; i++) {
            assertEquals(after[i].equals(changed) ? changed : before[i], after[i]);
        }
        assertEquals(options, wither.apply(PipeOptions.defaults()));
        assertEquals(options.hashCode(), wither.apply(PipeOptions.defaults()).hashCode());
    }

    private static String[] fields(PipeOptions options) {
        String text = options.toString();
        return text.substring(text.indexOf('[') + 1, text.length() - 1).split(", ");
    }

    static Stream<Arguments> outOfRange() {
        return Stream.of(
                Arguments.of((Runnable) () -> PipeOptions.defaults().withMaxInstances(0)),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withMaxInstances(256)),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withBufferSize(-1)),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withMaxMessageSize(-1)),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withDefaultTimeout(Duration.ZERO)),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withDefaultTimeout(Duration.ofMillis(-1))),
                Arguments.of((Runnable) () -> PipeOptions.defaults().withDefaultTimeout(
                        Duration.ofMillis(Integer.MAX_VALUE).plusNanos(1))));
    }

    @ParameterizedTest
    @MethodSource("outOfRange")
    void valuesOutOfRangeAreRefused(Runnable wither) {
        assertThrows(IllegalArgumentException.class, wither::run);
    }

    @Test
    void aClientsOptionsLimitTheMessageSizeAsAServersDo() {
        ClientOptions defaults = ClientOptions.defaults();
        assertEquals(PipeOptions.UNLIMITED_MESSAGE_SIZE, defaults.maxMessageSize());
        assertEquals("ClientOptions[maxMessageSize=unlimited]", defaults.toString());
        for (int limit : new int[] {0, 1, Integer.MAX_VALUE - 8}) {
            ClientOptions limited = defaults.withMaxMessageSize(limit);
            assertEquals(limit, limited.maxMessageSize());
            assertEquals("ClientOptions[maxMessageSize=" + limit + "]", limited.toString());
            assertNotEquals(defaults, limited);
            assertEquals(limited, ClientOptions.defaults().withMaxMessageSize(limit));
            assertEquals(limited.hashCode(), ClientOptions.defaults().withMaxMessageSize(limit).hashCode());
        }
        assertEquals(defaults, defaults.withMaxMessageSize(0).withMaxMessageSize(PipeOptions.UNLIMITED_MESSAGE_SIZE));
        assertEquals(PipeOptions.UNLIMITED_MESSAGE_SIZE, ClientOptions.defaults().maxMessageSize(),
                "the defaults stay as they were");
        assertThrows(IllegalArgumentException.class, () -> defaults.withMaxMessageSize(-1));
    }

    @Test
    void aFractionOfAMillisecondCountsAsAWholeOne() {
        assertEquals(2, PipeOptions.defaults().withDefaultTimeout(Duration.ofNanos(1_000_001)).defaultTimeoutMillis());
        assertEquals(1, PipeOptions.defaults().withDefaultTimeout(Duration.ofMillis(1)).defaultTimeoutMillis());
    }
}
