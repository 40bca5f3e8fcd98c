import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import "qrc:/ky"
import "qrc:/Components"

Item {
    id: host
    width: 600
    height: 500

    Component { id: dialogComponent; KyNewDialog {} }
    Component { id: toastComponent; KyToast {} }
    Component { id: ringComponent; KyProgressRing { width: 40; height: 40 } }
    Component { id: searchComponent; KyAutoSuggestBox {} }
    Component { id: tagComponent; TextTag {} }
    Component { id: textComponent; KyText {} }
    Component { id: calendarComponent; KyCalendar {} }
    Component { id: buttonComponent; KyButton { text: "Go" } }

    SignalSpy { id: acceptedA; signalName: "accepted" }
    SignalSpy { id: rejectedA; signalName: "rejected" }
    SignalSpy { id: acceptedB; signalName: "accepted" }
    SignalSpy { id: rejectedB; signalName: "rejected" }
    SignalSpy { id: shownSpy; signalName: "shown" }
    SignalSpy { id: hiddenSpy; signalName: "hidden" }
    SignalSpy { id: inputSpy; signalName: "inputTextChanged" }
    SignalSpy { id: pickedSpy; signalName: "datePicked" }

    TestCase {
        name: "Kit"
        when: windowShown

        function spyOn(spy, target) {
            spy.target = target
            spy.clear()
        }

        function test_new_dialog_defaults() {
            var d = createTemporaryObject(dialogComponent, host)
            compare(d.positiveText, "Confirm")
            compare(d.negativeText, "Cancel")
            compare(d.width, 300)
            compare(d.height, 180)
            verify(d.modal)
        }

        function test_new_dialogs_report_their_own_buttons() {
            var a = createTemporaryObject(dialogComponent, host, { dialogTitle: "A" })
            var b = createTemporaryObject(dialogComponent, host, { dialogTitle: "B" })
            spyOn(acceptedA, a); spyOn(rejectedA, a); spyOn(acceptedB, b); spyOn(rejectedB, b)
            a.open()
            tryCompare(a, "opened", true)
            mouseClick(findChild(a.contentItem, "positiveButton"))
            tryCompare(a, "visible", false)
            compare(acceptedA.count, 1)
            compare(rejectedA.count, 0)
            compare(acceptedB.count + rejectedB.count, 0)
            b.open()
            tryCompare(b, "opened", true)
            mouseClick(findChild(b.contentItem, "closeButton"))
            tryCompare(b, "visible", false)
            compare(rejectedB.count, 1)
            compare(acceptedB.count, 0)
            compare(acceptedA.count, 1)
            compare(rejectedA.count, 0)
        }

        function test_new_dialog_escape_reports_nothing() {
            var a = createTemporaryObject(dialogComponent, host)
            spyOn(acceptedA, a); spyOn(rejectedA, a)
            a.open()
            tryCompare(a, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(a, "visible", false)
            compare(acceptedA.count + rejectedA.count, 0)
        }

        function test_accept_closes_before_signal() {
            var a = createTemporaryObject(dialogComponent, host)
            var openWhenAccepted = null
            a.accepted.connect(function () { openWhenAccepted = a.visible })
            a.open()
            tryCompare(a, "opened", true)
            a.accept()
            compare(openWhenAccepted, false)
        }

        function test_toast_show_and_hide() {
            var t = createTemporaryObject(toastComponent, host)
            spyOn(shownSpy, t); spyOn(hiddenSpy, t)
            t.show("Saved", 200)
            compare(t.text, "Saved")
            compare(t.duration, 200)
            tryCompare(shownSpy, "count", 1)
            tryCompare(hiddenSpy, "count", 1, 5000)
            verify(!t.showing)
            // Arguments are optional; the last ones stay.
            t.show()
            compare(t.text, "Saved")
            tryCompare(shownSpy, "count", 2)
        }

        function test_toast_width_is_capped() {
            var t = createTemporaryObject(toastComponent, host)
            t.show("x".repeat(400), 60000)
            var box = findChild(t, "toastBox")
            tryCompare(box, "visible", true)
            verify(box.width <= t.maxWidth)
            verify(box.width > 200)
        }

        // A second message gets its full time: the hide timer starts again.
        function test_second_toast_restarts_timer() {
            var t = createTemporaryObject(toastComponent, host)
            spyOn(shownSpy, t); spyOn(hiddenSpy, t)
            t.show("first", 1000)
            tryCompare(shownSpy, "count", 1)
            wait(700)
            var hiddenBefore = hiddenSpy.count
            t.show("second", 1000)
            tryCompare(shownSpy, "count", 2)
            compare(hiddenSpy.count, hiddenBefore)
            verify(t.showing)
            compare(findChild(t, "toastText").text, "second")
            verify(findChild(t, "hideTimer").running)
        }

        function test_progress_ring_runs_only_while_visible() {
            var r = createTemporaryObject(ringComponent, host)
            verify(r.indeterminate)
            tryCompare(r, "animating", true)
            r.visible = false
            tryCompare(r, "animating", false)
            r.visible = true
            tryCompare(r, "animating", true)
            r.indeterminate = false
            tryCompare(r, "animating", false)
        }

        function test_search_box() {
            var s = createTemporaryObject(searchComponent, host)
            compare(s.placeholderText, "Search...")
            compare(s.height, 40)
            compare(s.width, host.width)
            spyOn(inputSpy, s)
            s.setText("abc")
            compare(inputSpy.count, 1)
            compare(inputSpy.signalArguments[0][0], "abc")
            var clear = findChild(s, "clearButton")
            verify(clear.visible)
            mouseClick(clear)
            compare(s.text, "")
            compare(inputSpy.count, 2)
            compare(inputSpy.signalArguments[1][0], "")
            verify(findChild(s, "searchField").activeFocus)
            verify(!clear.visible)
        }

        function test_text_styles_data() {
            return [
                { tag: "Title", style: "Title", size: 18, bold: true },
                { tag: "BodyStrong", style: "BodyStrong", size: 14, bold: true },
                { tag: "Caption", style: "Caption", size: 12, bold: false },
                { tag: "Body", style: "Body", size: 14, bold: false },
                { tag: "unknown", style: "Other", size: 14, bold: false }
            ]
        }

        function test_text_styles(data) {
            var t = createTemporaryObject(textComponent, host, { style: data.style })
            compare(t.font.pixelSize, data.size)
            compare(t.font.bold, data.bold)
            compare(String(t.color), "#2c3e50")
        }

        function test_text_tag_widths() {
            var tag = createTemporaryObject(tagComponent, host, { leftText: "" })
            compare(tag.implicitWidth, 60)
            compare(tag.height, 28)
            tag.leftText = "A long enough label"
            var single = tag.implicitWidth
            verify(single > 60)
            tag.rightText = "12"
            verify(tag.implicitWidth > single)
        }

        function test_button_disabled_look() {
            var b = createTemporaryObject(buttonComponent, host)
            compare(String(b.buttonColor), "#e6345d")
            b.enabled = false
            compare(b.background.opacity, b.disabledOpacity)
            compare(b.contentItem.opacity, 0.6)
        }

        function test_calendar_defaults() {
            var c = createTemporaryObject(calendarComponent, host)
            var now = new Date()
            compare(c.currentYear, now.getFullYear() + 1)
            compare(c.currentMonth, now.getMonth())
            compare(c.selectedDate.getFullYear(), now.getFullYear() + 1)
            compare(c.selectedDate.getHours(), 0)
            compare(c.width, 340)
            compare(c.height, 380)
        }

        function test_calendar_month_steps_data() {
            return [
                { tag: "back from January", year: 2030, month: 0, delta: -1, toYear: 2029, toMonth: 11 },
                { tag: "on from December", year: 2030, month: 11, delta: 1, toYear: 2031, toMonth: 0 },
                { tag: "inside a year", year: 2030, month: 5, delta: 1, toYear: 2030, toMonth: 6 }
            ]
        }

        function test_calendar_month_steps(data) {
            var c = createTemporaryObject(calendarComponent, host)
            c.showMonth(data.year, data.month)
            c.stepMonth(data.delta)
            compare(c.currentYear, data.toYear)
            compare(c.currentMonth, data.toMonth)
        }

        function test_calendar_day_click() {
            var c = createTemporaryObject(calendarComponent, host)
            spyOn(pickedSpy, c)
            c.pickDate(new Date(2031, 2, 10))
            tryCompare(c, "opened", true)
            // 2031-03-01 is a Saturday: the grid starts with February days.
            var outside = findChild(c.contentItem, "day-2031-2-28")
            var day = findChild(c.contentItem, "day-2031-3-15")
            verify(outside !== null && day !== null)
            // The grid lays its new month out after the change.
            tryVerify(function () { return day.y > 0 })
            mouseClick(outside)
            compare(pickedSpy.count, 0)
            verify(c.opened)
            mouseClick(day)
            compare(pickedSpy.count, 1)
            var picked = pickedSpy.signalArguments[0][0]
            compare(picked.getFullYear(), 2031)
            compare(picked.getMonth(), 2)
            compare(picked.getDate(), 15)
            compare(c.selectedDate.getDate(), 15)
            tryCompare(c, "visible", false)
        }

        function test_calendar_pick_and_click() {
            var c = createTemporaryObject(calendarComponent, host)
            spyOn(pickedSpy, c)
            c.pickDate(new Date(2031, 2, 10))
            tryCompare(c, "opened", true)
            compare(c.currentYear, 2031)
            compare(c.currentMonth, 2)
            compare(findChild(c.contentItem, "monthTitle").text, "2031-03")
            c.goToday()
            compare(c.currentYear, new Date().getFullYear())
            compare(pickedSpy.count, 0)
            c.close()
            tryCompare(c, "visible", false)
            // Reopening shows the selected date's month.
            c.selectedDate = new Date(2032, 6, 1)
            c.open()
            tryCompare(c, "opened", true)
            compare(c.currentMonth, 6)
            compare(c.currentYear, 2032)
        }
    }
}
