import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import "qrc:/Components"

Item {
    id: root
    width: 400
    height: 200

    Component { id: cardComponent; OTPCard { width: 300 } }

    TestCase {
        name: "OTPCard"
        when: windowShown

        function makeCard(item, epoch) {
            return createTemporaryObject(cardComponent, root,
                                         { item: item, epochSeconds: function () { return epoch } })
        }

        // Each row: period, epoch seconds, seconds left, ring colour.
        function test_countdown_data() {
            return [
                { tag: "30s early", period: 30, epoch: 1700000010, left: 30, color: "#e6345d" },
                { tag: "30s late", period: 30, epoch: 1700000031, left: 9, color: "#ffa502" },
                { tag: "60s", period: 60, epoch: 1700000039, left: 1, color: "#ffa502" },
                { tag: "60s boundary", period: 60, epoch: 1699999980, left: 60, color: "#e6345d" }
            ]
        }

        function test_countdown(data) {
            var card = makeCard({ name: "Acme(alice)", code: "123456", period: data.period, type: 1 }, data.epoch)
            compare(card.remaining, data.left)
            var ring = findChild(card, "countdownRing")
            verify(ring.visible)
            compare(ring.value, data.left)
            compare(String(ring.color), data.color)
        }

        function test_countdown_wraps() {
            var card = makeCard({ name: "A", code: "123456", period: 30, type: 1 }, 1700000039)
            compare(card.remaining, 1)
            card.tick()
            compare(card.remaining, 30)
            card.tick()
            compare(card.remaining, 29)
        }

        function test_period_change_restarts() {
            var card = makeCard({ name: "A", code: "123456", period: 30, type: 1 }, 1700000039)
            card.item = { name: "A", code: "123456", period: 60, type: 1 }
            compare(card.remaining, 1)
            card.epochSeconds = function () { return 1700000010 }
            card.item = { name: "A", code: "123456", period: 30, type: 1 }
            compare(card.remaining, 30)
        }

        function test_code_and_badge() {
            var card = makeCard({ name: "Mail(bob)", code: "12345678", period: 30, type: 1 }, 0)
            compare(findChild(card, "codeText").text, "1234 5678")
            compare(findChild(card, "nameText").text, "Mail(bob)")
        }
    }
}
